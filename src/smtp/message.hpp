// One completed SMTP transaction, as the capture server hands it to the pipeline.
#pragma once

#include <string>
#include <vector>

namespace quillmere::smtp {

struct RawSmtpMessage {
    // The envelope sender of the last MAIL command; empty when there was none or it was <>.
    std::string from;
    // One entry per RCPT command, in order; duplicates and empty entries stay.
    std::vector<std::string> to;
    // The data lines with their own line endings as sent, dot-unstuffed, without the final ".".
    std::string data;

    friend bool operator==(const RawSmtpMessage&, const RawSmtpMessage&) = default;
};

} // namespace quillmere::smtp
