// A raw message into the record that would be stored: no crash, and every text column UTF-8.
#include "check.hpp"

#include "email/processor.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// Only the message bytes change from run to run, so any crash or failed check comes from parsing
// and converting the message itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quillmere::util::is_valid_utf8;
    quillmere::smtp::RawSmtpMessage message{
        "sender@example.com",
        {"rcpt@example.com"},
        std::string(reinterpret_cast<const char*>(data), size)};
    auto parsed = quillmere::email::EmailProcessor::parse(message);
    // A message the processor refuses is a valid outcome, so only a parsed record is checked.
    if (!parsed)
        return 0;
    const auto& email = parsed->email;
    // Each text column of the stored record is checked, whatever bytes the input held.
    for (const std::string* text :
         {&email.message_id, &email.from_address, &email.from_name, &email.to_addresses,
          &email.cc_addresses, &email.bcc_addresses, &email.subject, &email.html_body,
          &email.text_body, &email.raw_source, &email.headers_json})
        FUZZ_CHECK(is_valid_utf8(*text));
    // Attachment names and content types are stored as text too, so they must also be UTF-8.
    for (const auto& file : parsed->attachments) {
        FUZZ_CHECK(is_valid_utf8(file.filename));
        FUZZ_CHECK(is_valid_utf8(file.content_type));
    }
    return 0;
}
